// Linked with every object of one framework floor and the floors below it:
// the link fails when an object of the floor calls into a floor above.
int main()
{
    return 0;
}
